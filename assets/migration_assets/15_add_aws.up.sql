-- The catalogue serves more than one cloud. Tables and columns lose their "azure" names; the
-- constraints and indexes made under the old names keep them.
ALTER TABLE azure_images RENAME TO images;
ALTER TABLE azure_instance_types RENAME TO instance_types;

ALTER TABLE update_plan_azure_images RENAME TO update_plan_images;
ALTER TABLE update_plan_images ADD COLUMN cloud text NOT NULL DEFAULT 'azure';
ALTER TABLE update_plan_images ALTER COLUMN cloud DROP DEFAULT;
ALTER TABLE update_plan_images ADD UNIQUE (update_plan, entity_id);

ALTER TABLE update_plan_azure_instance_types RENAME TO update_plan_instance_types;
ALTER TABLE update_plan_instance_types ADD COLUMN cloud text NOT NULL DEFAULT 'azure';
ALTER TABLE update_plan_instance_types ALTER COLUMN cloud DROP DEFAULT;
ALTER TABLE update_plan_instance_types RENAME COLUMN azure_identifier TO cloud_identifier;
ALTER TABLE update_plan_instance_types ADD UNIQUE (update_plan, entity_id);

ALTER TABLE user_azure_instance_type_limits RENAME TO user_instance_type_limits;
ALTER TABLE user_instance_type_limits RENAME COLUMN azure_instance_type TO instance_type;

ALTER TABLE instance_types RENAME COLUMN azure_identifier TO cloud_identifier;
ALTER TABLE instance_types ADD COLUMN cloud text NOT NULL DEFAULT 'azure';
ALTER TABLE instance_types ALTER COLUMN cloud DROP DEFAULT;
ALTER TABLE instance_types ADD UNIQUE (entity_id);

ALTER TABLE images RENAME COLUMN azure_identifier TO cloud_identifier;
ALTER TABLE images ADD COLUMN cloud text NOT NULL DEFAULT 'azure';
ALTER TABLE images ALTER COLUMN cloud DROP DEFAULT;
ALTER TABLE images ADD UNIQUE (entity_id);

ALTER TABLE systems RENAME COLUMN azure_image TO image;
ALTER TABLE systems RENAME COLUMN azure_instance_type TO instance_type;

ALTER TABLE update_plan_instance_types ADD CHECK (cloud_identifier <> '');
