CREATE TABLE IF NOT EXISTS aws_cognito_user_data (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  owner uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  cognito_username text NOT NULL UNIQUE,
  email text NOT NULL,
  name text NOT NULL,
  created_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  updated_at timestamp with time zone NOT NULL DEFAULT now_utc()
);
