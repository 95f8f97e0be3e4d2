ALTER TABLE systems DROP COLUMN IF EXISTS storage_system;
