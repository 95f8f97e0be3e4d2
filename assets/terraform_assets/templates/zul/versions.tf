# Placeholder: the zul provisioning template arrives with the provisioning jobs.
