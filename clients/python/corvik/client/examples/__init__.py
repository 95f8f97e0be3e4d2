"""Example scripts; each reads CORVIK_SERVER_ADDRESS, CORVIK_API_KEY_ID and CORVIK_API_SECRET_KEY.

Run one with: python3 -m corvik.client.examples.<name> [arguments]
"""
