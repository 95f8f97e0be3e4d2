-- Both defaults are volatile, so every existing user gets a key pair of their own.
ALTER TABLE users ADD COLUMN api_key_id uuid DEFAULT uuid_generate_v4();
ALTER TABLE users ADD COLUMN api_secret_key text DEFAULT md5(random()::text);
