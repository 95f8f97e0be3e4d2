provider "aws" {
  version = "2.12"
}

data "aws_security_group" "sg" {
  id = "${var.sg_name}"
}

data "aws_subnet" "subnet" {
  id = "${var.subnet_name}"
}

resource "aws_instance" "vm" {
  ami                         = "${var.image_id}"
  instance_type               = "${var.vm_size}"
  vpc_security_group_ids      = ["${data.aws_security_group.sg.id}"]
  subnet_id                   = "${data.aws_subnet.subnet.id}"
  associate_public_ip_address = "${var.public_ip_enabled}"
  key_name                    = "${var.keypair_name}"

  root_block_device {
    volume_type           = "gp2"
    volume_size           = "${var.disk_size}"
    delete_on_termination = true
  }

  tags = "${var.tags}"
}

output "public_ip_address" {
  value = "${aws_instance.vm.public_ip}"
}

output "private_ip_address" {
  value = "${aws_instance.vm.private_ip}"
}

output "cloud_id" {
  value = "${aws_instance.vm.id}"
}
