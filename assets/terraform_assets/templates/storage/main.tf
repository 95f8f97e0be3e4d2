provider "local" {
  version = "1.2"
}

provider "null" {
  version = "2.1"
}

data "local_file" "ssh_private_key" {
  filename = "${var.ssh_private_key_path}"
}

data "local_file" "systemd_script" {
  filename = "brisel-storage.service"
}

data "local_file" "start_script" {
  filename = "start.sh"
}

resource "null_resource" "provision_brisel_storage_configuration" {
  connection {
    type        = "ssh"
    host        = "${var.host}"
    user        = "${var.user_name}"
    private_key = "${data.local_file.ssh_private_key.content}"
    timeout     = "60"
  }

  provisioner "file" {
    source      = "brisel-storage.service"
    destination = "/home/${var.user_name}/brisel-storage.service"
  }

  provisioner "file" {
    source      = "start.sh"
    destination = "/home/${var.user_name}/start.sh"
  }

  provisioner "file" {
    source      = "stop.sh"
    destination = "/home/${var.user_name}/stop.sh"
  }

  provisioner "remote-exec" {
    inline = [
      "sudo mkdir -p /opt/ostrel/storage/scripts /opt/ostrel/storage/data /opt/ostrel/storage/db",
      "sudo cp /home/${var.user_name}/start.sh /opt/ostrel/storage/scripts/start.sh",
      "rm -f /home/${var.user_name}/start.sh",
      "sudo chmod a+x /opt/ostrel/storage/scripts/start.sh",
      "sudo cp /home/${var.user_name}/stop.sh /opt/ostrel/storage/scripts/stop.sh",
      "rm -f /home/${var.user_name}/stop.sh",
      "sudo chmod a+x /opt/ostrel/storage/scripts/stop.sh",
      "if [ ! -f /lib/systemd/system/brisel-storage.service ]; then sudo cp /home/${var.user_name}/brisel-storage.service /lib/systemd/system/brisel-storage.service; fi",
      "rm -f /home/${var.user_name}/brisel-storage.service",
      "sudo systemctl daemon-reload",
      "sudo systemctl enable brisel-storage",
      "sudo systemctl restart brisel-storage.service",
    ]
  }
}
