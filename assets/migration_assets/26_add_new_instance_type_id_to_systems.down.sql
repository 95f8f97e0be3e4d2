ALTER TABLE systems DROP COLUMN IF EXISTS new_instance_type;
