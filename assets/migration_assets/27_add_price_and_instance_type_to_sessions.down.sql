ALTER TABLE sessions DROP COLUMN IF EXISTS price_per_hour;
ALTER TABLE sessions DROP COLUMN IF EXISTS instance_type;
