"""Decodes a captured mailto URL with urllib.parse and prints what a mail
program would see: {"to", "subject", "body", "bytes"}."""
import json
import sys
from urllib.parse import parse_qs, unquote, urlsplit

url = sys.stdin.read()
parts = urlsplit(url)
query = parse_qs(parts.query, keep_blank_values=True, strict_parsing=True)
print(json.dumps({
    "scheme": parts.scheme,
    "to": unquote(parts.path),
    "subject": query["subject"][0],
    "body": query["body"][0],
    "bytes": len(url.encode("ascii")),
}))
