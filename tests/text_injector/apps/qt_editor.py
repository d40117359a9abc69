#!/usr/bin/env python3
"""A Qt 5 window with a line edit (argv[2] == "line") or a plain-text editor
("text"); its text is written to the file argv[1] at every change."""
import os
import sys

from PyQt5 import QtWidgets

out, kind = sys.argv[1], sys.argv[2]
app = QtWidgets.QApplication(sys.argv[:1])
win = QtWidgets.QWidget()
win.setWindowTitle("murmex-qt")
layout = QtWidgets.QVBoxLayout(win)
editor = QtWidgets.QLineEdit() if kind == "line" else QtWidgets.QPlainTextEdit()
layout.addWidget(editor)


def save(*_):
    text = editor.text() if kind == "line" else editor.toPlainText()
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out)


(editor.textChanged if kind == "line" else editor.textChanged).connect(save)
save()
win.resize(600, 300)
win.show()
editor.setFocus()
sys.exit(app.exec_())
