-- A model keeps the session and the instance type it was trained on. Which session trained an
-- existing model is not known; its instance type is taken from its system's current one.
ALTER TABLE zul_models ADD COLUMN session uuid REFERENCES sessions (id);
ALTER TABLE zul_models ADD COLUMN instance_type uuid REFERENCES instance_types (id);
ALTER TABLE zul_models ADD COLUMN instance_type_cloud_identifier text;
ALTER TABLE zul_models ADD COLUMN price_per_hour float;
ALTER TABLE zul_models ADD COLUMN compute_units int;
ALTER TABLE zul_models ADD COLUMN gpu boolean;

UPDATE zul_models
SET session = NULL,
    instance_type = instance_types.id,
    instance_type_cloud_identifier = instance_types.cloud_identifier,
    price_per_hour = instance_types.price_per_hour,
    compute_units = instance_types.compute_units,
    gpu = instance_types.gpu
FROM systems
JOIN instance_types ON instance_types.id = systems.instance_type
WHERE zul_models.system = systems.id;

ALTER TABLE zul_models ALTER COLUMN instance_type SET NOT NULL;
ALTER TABLE zul_models ALTER COLUMN instance_type_cloud_identifier SET NOT NULL;
ALTER TABLE zul_models ALTER COLUMN price_per_hour SET NOT NULL;
ALTER TABLE zul_models ALTER COLUMN compute_units SET NOT NULL;
ALTER TABLE zul_models ALTER COLUMN gpu SET NOT NULL;
