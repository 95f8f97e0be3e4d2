#!/bin/sh
# Placeholder: the install script arrives with the image builds.
