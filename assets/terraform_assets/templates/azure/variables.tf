variable "hostname" {}
variable "vm_size" {}
variable "image_id" {}
variable "disk_size" {}
variable "subscription_id" {}
variable "tenant_id" {}
variable "client_id" {}
variable "client_secret" {}
variable "rg_name" {}
variable "location" {}
variable "subnet_id" {}
variable "nsg_id" {}
variable "ssh_public_key_path" {}
variable "public_ip_id" {}
variable "principal_id" {}

variable "tags" {
  type = "map"
}
