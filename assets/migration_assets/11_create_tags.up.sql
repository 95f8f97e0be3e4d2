CREATE TABLE IF NOT EXISTS tags (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  label text CHECK (label <> ''),
  input_type text CHECK (label <> ''),
  default_value text,
  required boolean NOT NULL,
  status int NOT NULL DEFAULT 100,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);

CREATE TABLE IF NOT EXISTS tag_data (
  id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
  tag uuid REFERENCES tags (id) ON DELETE CASCADE,
  system uuid REFERENCES systems (id) ON DELETE CASCADE,
  value text,
  created_at timestamp NOT NULL DEFAULT now_utc(),
  updated_at timestamp NOT NULL DEFAULT now_utc()
);
