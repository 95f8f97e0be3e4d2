ALTER TABLE systems ADD COLUMN public_key text;
ALTER TABLE systems ADD COLUMN private_key text;

-- 1: the system uses the configured key files (all systems so far); 2: it has its own key pair.
ALTER TABLE systems ADD COLUMN object_version int NOT NULL DEFAULT 1;
ALTER TABLE systems ALTER COLUMN object_version DROP DEFAULT;
ALTER TABLE systems ADD CONSTRAINT systems_object_version_check CHECK (object_version >= 1);
