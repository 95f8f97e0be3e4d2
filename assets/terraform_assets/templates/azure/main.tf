provider "azurerm" {
  version         = "1.29"
  subscription_id = "${var.subscription_id}"
  client_id       = "${var.client_id}"
  client_secret   = "${var.client_secret}"
  tenant_id       = "${var.tenant_id}"
}

provider "local" {
  version = "1.2"
}

locals {
  user_name = "corvik"
}

data "azurerm_resource_group" "corvik-rg" {
  name = "${var.rg_name}"
}

data "local_file" "ssh_public_key" {
  filename = "${var.ssh_public_key_path}"
}

resource "azurerm_network_interface" "nic" {
  name                      = "${var.hostname}-nic"
  location                  = "${var.location}"
  resource_group_name       = "${data.azurerm_resource_group.corvik-rg.name}"
  network_security_group_id = "${var.nsg_id}"

  ip_configuration {
    name                          = "${var.hostname}ipconfig"
    subnet_id                     = "${var.subnet_id}"
    private_ip_address_allocation = "Dynamic"

    # An empty id leaves the interface without a public address.
    public_ip_address_id = "${var.public_ip_id}"
  }

  tags = "${var.tags}"
}

resource "azurerm_virtual_machine" "vm" {
  name                  = "${var.hostname}"
  location              = "${var.location}"
  resource_group_name   = "${data.azurerm_resource_group.corvik-rg.name}"
  vm_size               = "${var.vm_size}"
  network_interface_ids = ["${azurerm_network_interface.nic.id}"]

  delete_os_disk_on_termination    = true
  delete_data_disks_on_termination = true

  storage_image_reference {
    id = "${var.image_id}"
  }

  # The cloud operations address the disk by this name.
  storage_os_disk {
    name              = "${var.hostname}-osdisk1"
    caching           = "ReadWrite"
    create_option     = "FromImage"
    managed_disk_type = "StandardSSD_LRS"
    disk_size_gb      = "${var.disk_size}"
  }

  os_profile {
    computer_name  = "${var.hostname}"
    admin_username = "${local.user_name}"
  }

  os_profile_linux_config {
    disable_password_authentication = true

    ssh_keys {
      path     = "/home/${local.user_name}/.ssh/authorized_keys"
      key_data = "${data.local_file.ssh_public_key.content}"
    }
  }

  tags = "${var.tags}"
}

output "private_ip_address" {
  value = "${azurerm_network_interface.nic.private_ip_address}"
}

output "cloud_id" {
  value = "${azurerm_virtual_machine.vm.id}"
}
