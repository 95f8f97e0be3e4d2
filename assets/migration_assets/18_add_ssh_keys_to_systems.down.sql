ALTER TABLE systems DROP CONSTRAINT IF EXISTS systems_object_version_check;
ALTER TABLE systems DROP COLUMN IF EXISTS object_version;
ALTER TABLE systems DROP COLUMN IF EXISTS private_key;
ALTER TABLE systems DROP COLUMN IF EXISTS public_key;
