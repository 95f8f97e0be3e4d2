# Placeholder: the azure/aad_login_extension provisioning template arrives with the provisioning jobs.
