# Placeholder: the storage provisioning template arrives with the provisioning jobs.
