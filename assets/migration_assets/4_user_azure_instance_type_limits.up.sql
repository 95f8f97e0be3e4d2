CREATE TABLE IF NOT EXISTS user_azure_instance_type_limits (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  "user" uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  azure_instance_type uuid NOT NULL REFERENCES azure_instance_types (id) ON DELETE CASCADE,
  "limit" int NOT NULL DEFAULT 1,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc(),
  UNIQUE ("user", azure_instance_type)
);
