ALTER TABLE systems ADD COLUMN can_fail boolean DEFAULT false;
