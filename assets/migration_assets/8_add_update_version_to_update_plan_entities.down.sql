ALTER TABLE azure_instance_types DROP COLUMN IF EXISTS entity_id;
ALTER TABLE azure_instance_types DROP COLUMN IF EXISTS update_version;
ALTER TABLE update_plan_azure_instance_types DROP COLUMN IF EXISTS entity_id;
ALTER TABLE update_plan_azure_instance_types DROP COLUMN IF EXISTS update_version;
ALTER TABLE azure_images DROP COLUMN IF EXISTS entity_id;
ALTER TABLE azure_images DROP COLUMN IF EXISTS update_version;
ALTER TABLE update_plan_azure_images DROP COLUMN IF EXISTS entity_id;
ALTER TABLE update_plan_azure_images DROP COLUMN IF EXISTS update_version;
