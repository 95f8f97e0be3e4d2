ALTER TABLE azure_images ADD COLUMN locked boolean DEFAULT false;
