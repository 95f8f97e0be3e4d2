ALTER TABLE update_plan_instance_types DROP CONSTRAINT IF EXISTS update_plan_instance_types_cloud_identifier_check;

ALTER TABLE systems RENAME COLUMN instance_type TO azure_instance_type;
ALTER TABLE systems RENAME COLUMN image TO azure_image;

ALTER TABLE images DROP CONSTRAINT IF EXISTS images_entity_id_key;
ALTER TABLE images DROP COLUMN IF EXISTS cloud;
ALTER TABLE images RENAME COLUMN cloud_identifier TO azure_identifier;

ALTER TABLE instance_types DROP CONSTRAINT IF EXISTS instance_types_entity_id_key;
ALTER TABLE instance_types DROP COLUMN IF EXISTS cloud;
ALTER TABLE instance_types RENAME COLUMN cloud_identifier TO azure_identifier;

ALTER TABLE user_instance_type_limits RENAME COLUMN instance_type TO azure_instance_type;
ALTER TABLE user_instance_type_limits RENAME TO user_azure_instance_type_limits;

ALTER TABLE update_plan_instance_types DROP CONSTRAINT IF EXISTS update_plan_instance_types_update_plan_entity_id_key;
ALTER TABLE update_plan_instance_types RENAME COLUMN cloud_identifier TO azure_identifier;
ALTER TABLE update_plan_instance_types DROP COLUMN IF EXISTS cloud;
ALTER TABLE update_plan_instance_types RENAME TO update_plan_azure_instance_types;

ALTER TABLE update_plan_images DROP CONSTRAINT IF EXISTS update_plan_images_update_plan_entity_id_key;
ALTER TABLE update_plan_images DROP COLUMN IF EXISTS cloud;
ALTER TABLE update_plan_images RENAME TO update_plan_azure_images;

ALTER TABLE instance_types RENAME TO azure_instance_types;
ALTER TABLE images RENAME TO azure_images;
