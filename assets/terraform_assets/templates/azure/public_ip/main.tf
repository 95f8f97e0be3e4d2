provider "azurerm" {
  version         = "1.29"
  subscription_id = "${var.subscription_id}"
  client_id       = "${var.client_id}"
  client_secret   = "${var.client_secret}"
  tenant_id       = "${var.tenant_id}"
}

resource "azurerm_public_ip" "pip" {
  name                = "${var.hostname}-ip"
  location            = "${var.location}"
  resource_group_name = "${var.rg_name}"
  allocation_method   = "Dynamic"
  tags                = "${var.tags}"
}

output "pip_id" {
  value = "${azurerm_public_ip.pip.id}"
}

# Known once the address is attached to a running machine.
output "public_ip_address" {
  value = "${azurerm_public_ip.pip.ip_address}"
}
