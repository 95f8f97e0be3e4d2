ALTER TABLE zul_models DROP COLUMN IF EXISTS gpu;
ALTER TABLE zul_models DROP COLUMN IF EXISTS compute_units;
ALTER TABLE zul_models DROP COLUMN IF EXISTS price_per_hour;
ALTER TABLE zul_models DROP COLUMN IF EXISTS instance_type_cloud_identifier;
ALTER TABLE zul_models DROP COLUMN IF EXISTS instance_type;
ALTER TABLE zul_models DROP COLUMN IF EXISTS session;
