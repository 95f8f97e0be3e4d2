ALTER TABLE systems DROP CONSTRAINT IF EXISTS systems_public_ip_key;
