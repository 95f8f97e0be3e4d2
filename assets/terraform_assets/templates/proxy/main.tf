# Placeholder: the proxy provisioning template arrives with the provisioning jobs.
