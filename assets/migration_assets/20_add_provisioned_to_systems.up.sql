ALTER TABLE systems ADD COLUMN provisioned boolean DEFAULT false;

-- A system that has ever been started was provisioned.
UPDATE systems SET provisioned = true, updated_at = now_utc() WHERE status >= 299;
