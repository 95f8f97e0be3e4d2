ALTER TABLE users DROP COLUMN IF EXISTS registration_source;
DROP TABLE IF EXISTS ldap_user_data;
