-- The target size while a system is being scaled.
ALTER TABLE systems ADD COLUMN new_instance_type uuid DEFAULT NULL REFERENCES instance_types (id);
