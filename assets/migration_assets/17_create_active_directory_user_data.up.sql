CREATE TABLE IF NOT EXISTS active_directory_user_data (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  owner uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  display_name text NOT NULL,
  object_guid bytea NOT NULL UNIQUE,
  created_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  updated_at timestamp with time zone NOT NULL DEFAULT now_utc()
);
