#!/usr/bin/python3
"""Reads an HTML page with the standard library's parser and prints, as JSON, every element
name met (in order) and the text of each table row's cells, entities resolved."""
import json
import sys
from html.parser import HTMLParser


class Cells(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.rows = []
        self.cell = None

    def handle_starttag(self, tag, attrs):
        self.elements.append(tag)
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def main():
    with open(sys.argv[1], encoding="utf-8") as page:
        parser = Cells()
        parser.feed(page.read())
        parser.close()
    json.dump({"elements": parser.elements, "rows": parser.rows}, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
