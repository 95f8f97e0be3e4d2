ALTER TABLE update_plan_azure_images ADD COLUMN update_version int NOT NULL DEFAULT 1;
ALTER TABLE update_plan_azure_images ADD COLUMN entity_id text NOT NULL DEFAULT '1';
ALTER TABLE update_plan_azure_images ALTER COLUMN update_version DROP DEFAULT;
ALTER TABLE update_plan_azure_images ALTER COLUMN entity_id DROP DEFAULT;

ALTER TABLE azure_images ADD COLUMN update_version int NOT NULL DEFAULT 1;
ALTER TABLE azure_images ADD COLUMN entity_id text NOT NULL DEFAULT '1';
ALTER TABLE azure_images ALTER COLUMN update_version DROP DEFAULT;
ALTER TABLE azure_images ALTER COLUMN entity_id DROP DEFAULT;

ALTER TABLE update_plan_azure_instance_types ADD COLUMN update_version int NOT NULL DEFAULT 1;
ALTER TABLE update_plan_azure_instance_types ADD COLUMN entity_id text NOT NULL DEFAULT '1';
ALTER TABLE update_plan_azure_instance_types ALTER COLUMN update_version DROP DEFAULT;
ALTER TABLE update_plan_azure_instance_types ALTER COLUMN entity_id DROP DEFAULT;

ALTER TABLE azure_instance_types ADD COLUMN update_version int NOT NULL DEFAULT 1;
ALTER TABLE azure_instance_types ADD COLUMN entity_id text NOT NULL DEFAULT '1';
ALTER TABLE azure_instance_types ALTER COLUMN update_version DROP DEFAULT;
ALTER TABLE azure_instance_types ALTER COLUMN entity_id DROP DEFAULT;
