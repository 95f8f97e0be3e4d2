-- The default is volatile, so every existing system gets a password of its own.
ALTER TABLE systems ADD COLUMN username text DEFAULT 'ostrel';
ALTER TABLE systems ADD COLUMN password text DEFAULT substr(md5(random()::text), 0, 16);

-- Systems of the product "zul" log in as "ostrel" too. They keep the random password given above:
-- a login password shared by all their machines must not be written into the source or the
-- database.
UPDATE systems
SET username = 'ostrel'
FROM azure_images
WHERE systems.azure_image = azure_images.id
  AND azure_images.product = 'zul';
