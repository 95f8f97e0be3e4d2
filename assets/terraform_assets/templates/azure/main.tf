# Placeholder: the azure provisioning template arrives with the provisioning jobs.
