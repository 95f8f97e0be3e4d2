ALTER TABLE sessions DROP COLUMN IF EXISTS gpu;
ALTER TABLE sessions DROP COLUMN IF EXISTS compute_units;
ALTER TABLE sessions DROP COLUMN IF EXISTS instance_type_cloud_identifier;
