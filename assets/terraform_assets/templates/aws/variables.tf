variable "hostname" {}
variable "vm_size" {}
variable "image_id" {}
variable "disk_size" {}
variable "owner" {}
variable "sg_name" {}
variable "subnet_name" {}
variable "keypair_name" {}
variable "public_ip_enabled" {}

variable "tags" {
  type = "map"
}
