CREATE TABLE IF NOT EXISTS azure_instance_types (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v1(),
  status int NOT NULL DEFAULT 100,
  azure_identifier text NOT NULL,
  text text NOT NULL,
  gpu boolean NOT NULL DEFAULT false,
  price_per_hour float NOT NULL,
  default_limit int NOT NULL DEFAULT 1,
  compute_units int NOT NULL,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS azure_images (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  status int NOT NULL DEFAULT 100,
  azure_identifier text,
  text text NOT NULL,
  version text NOT NULL,
  build_number text NOT NULL,
  branch_name text,
  product text NOT NULL,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS systems (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  azure_instance_type uuid NOT NULL REFERENCES azure_instance_types (id) ON DELETE RESTRICT,
  azure_image uuid REFERENCES azure_images (id) ON DELETE RESTRICT,
  cloud_id text,
  name text NOT NULL,
  status int NOT NULL DEFAULT 100,
  in_transition boolean NOT NULL DEFAULT true,
  public_ip text UNIQUE,
  config_toml text,
  config_toml_status int NOT NULL DEFAULT 100,
  idle_timeout_interval int NOT NULL DEFAULT 60,
  idle_timeout timestamp NOT NULL DEFAULT now_utc() + (60 * interval '1 minute'),
  disk_size_gb int NOT NULL DEFAULT 256,
  owner uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS sessions (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  system uuid NOT NULL REFERENCES systems (id) ON DELETE CASCADE,
  start timestamp NOT NULL DEFAULT now_utc(),
  stop timestamp,
  duration interval second(0),
  cost float,
  status int NOT NULL DEFAULT 100,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);
