"""Exceptions and warnings of kav: each carries the message id of the log line it comes from."""


class KavError(Exception):
    """A step of a script failed (or the script has a syntax error).

    ``id`` is the message id ("1054-105"; empty for a free-text message), ``catalog`` and
    ``number`` its parts, ``text`` the message, ``result`` the :class:`kav.Result` of the run
    (tables of the steps that did run, the whole log).
    """

    def __init__(self, text, catalog=0, number=0, result=None):
        self.catalog = catalog
        self.number = number
        self.id = f"{catalog}-{number}" if catalog else ""
        self.text = text
        self.result = result
        super().__init__(f"({self.id}) {text}" if self.id else text)


class KavSyntaxError(KavError):
    """The script could not be run at all: a syntax error, or an option a step's check rejects."""


class KavWarning(UserWarning):
    """A warning of a step, with its message id (``id``, ``catalog``, ``number``, ``text``)."""

    def __init__(self, text, catalog=0, number=0):
        self.catalog = catalog
        self.number = number
        self.id = f"{catalog}-{number}" if catalog else ""
        self.text = text
        super().__init__(f"({self.id}) {text}" if self.id else text)
