ALTER TABLE systems ADD CONSTRAINT systems_public_ip_key UNIQUE (public_ip);
