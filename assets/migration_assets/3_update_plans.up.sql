CREATE TABLE IF NOT EXISTS update_plans (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  schema_version text NOT NULL,
  update_number int NOT NULL,
  status int NOT NULL DEFAULT 100,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS update_plan_azure_images (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  text text NOT NULL,
  version text NOT NULL,
  build_number text NOT NULL,
  branch_name text,
  product text NOT NULL,
  update_plan uuid NOT NULL REFERENCES update_plans (id) ON DELETE CASCADE,
  status int NOT NULL,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS update_plan_azure_instance_types (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  azure_identifier text NOT NULL,
  text text NOT NULL,
  gpu boolean NOT NULL DEFAULT false,
  price_per_hour float NOT NULL,
  default_limit int NOT NULL DEFAULT 1,
  compute_units int NOT NULL,
  update_plan uuid NOT NULL REFERENCES update_plans (id) ON DELETE CASCADE,
  status int NOT NULL,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp DEFAULT now_utc()
);
