ALTER TABLE images ADD COLUMN web_version text DEFAULT '';
ALTER TABLE update_plan_images ADD COLUMN web_version text DEFAULT '';
