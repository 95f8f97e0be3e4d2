# Placeholder: the aws provisioning template arrives with the provisioning jobs.
