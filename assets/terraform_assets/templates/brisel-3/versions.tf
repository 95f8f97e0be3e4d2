# Placeholder: the brisel-3 provisioning template arrives with the provisioning jobs.
