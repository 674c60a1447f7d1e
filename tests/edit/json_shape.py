"""Prints the shape of a JSON file as a JSON object: every value's path
("camera.segments[0].track") mapped to its JSON type as Python's json module
reads it (null, bool, int, float, str, object, array). Used to check what a
writer put into a file: nulls against absent keys, integers against reals."""
import json
import sys


def walk(value, path, out):
    if value is None:
        kind = "null"
    elif isinstance(value, bool):
        kind = "bool"
    elif isinstance(value, int):
        kind = "int"
    elif isinstance(value, float):
        kind = "float"
    elif isinstance(value, str):
        kind = "str"
    elif isinstance(value, dict):
        kind = "object"
        for key, item in value.items():
            walk(item, f"{path}.{key}" if path else key, out)
    else:
        kind = "array"
        for index, item in enumerate(value):
            walk(item, f"{path}[{index}]", out)
    out[path or "."] = kind


def main():
    with open(sys.argv[1], "rb") as f:
        document = json.loads(f.read().decode("utf-8"))
    shape = {}
    walk(document, "", shape)
    json.dump(shape, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
