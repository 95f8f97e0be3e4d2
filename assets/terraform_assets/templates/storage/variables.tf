variable "host" {}
variable "user_name" {}
variable "ssh_private_key_path" {}
