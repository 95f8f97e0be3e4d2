ALTER TABLE update_plan_images DROP COLUMN IF EXISTS web_version;
ALTER TABLE images DROP COLUMN IF EXISTS web_version;
