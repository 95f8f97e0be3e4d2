CREATE EXTENSION IF NOT EXISTS "uuid-ossp";

CREATE OR REPLACE FUNCTION now_utc() RETURNS timestamp AS $$
  SELECT now() AT TIME ZONE 'utc';
$$ LANGUAGE sql;

CREATE TABLE users (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  name text NOT NULL,
  email text NOT NULL,
  role int NOT NULL DEFAULT 100,
  status int NOT NULL DEFAULT 100,
  created_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE azure_ad_user_data (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  owner uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  display_name text NOT NULL,
  user_principal_name text NOT NULL,
  azure_id text NOT NULL UNIQUE,
  created_at timestamp with time zone NOT NULL DEFAULT now_utc(),
  updated_at timestamp with time zone NOT NULL DEFAULT now_utc()
);

CREATE UNIQUE INDEX azure_id_idx ON azure_ad_user_data (azure_id);
