# Placeholder: the azure/public_ip provisioning template arrives with the provisioning jobs.
