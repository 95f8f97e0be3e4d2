ALTER TABLE systems ADD COLUMN private_ip text;
