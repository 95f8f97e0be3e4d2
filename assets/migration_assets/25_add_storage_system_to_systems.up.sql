ALTER TABLE systems ADD COLUMN storage_system uuid REFERENCES systems (id);
