-- Every system so far was reached through the Azure login extension.
ALTER TABLE systems ADD COLUMN ssh_auth_method text NOT NULL DEFAULT 'aad-login-extension' CHECK (ssh_auth_method <> '');
ALTER TABLE systems ALTER COLUMN ssh_auth_method DROP DEFAULT;
