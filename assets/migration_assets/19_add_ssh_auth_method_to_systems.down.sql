ALTER TABLE systems DROP COLUMN IF EXISTS ssh_auth_method;
