#!/usr/bin/env python3
"""The reach check judged on a small source tree whose answers are known: a
handler wired in the program, one only a test calls, a controller slot that
forwards to an owned part, a chain that starts nowhere, calls through a view
interface and by name, a name that appears only in a comment, and the
exception list (an excepted handler passes, an entry that is reached now is
reported as stale)."""

import contextlib
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_handlers_reached", os.path.join(HERE, "check_handlers_reached.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

TREE = {
    "app/controller/VelmarinthApp.h": """
        #pragma once
        #include "gui/View.h"
        namespace velmarinth {
        class SessionReview;
        class VelmarinthApp : public QObject {
            Q_OBJECT
        public:
            explicit VelmarinthApp(QObject *parent = nullptr);
            // Not a handler: a test hook of another shape.
            void setClock(std::function<qint64()> clock);
            void onCalledInChain();
            bool isBusy() const { return m_busy; }
        public slots:
            void onWired();
            void onOnlyTests();
            void onForwarded();
            void onChainStart();
            void onExcepted();
            void onInCommentOnly();
        private:
            void wireSignals();
            std::unique_ptr<SessionReview> m_review;
            ViewInterface *m_view = nullptr;
            bool m_busy = false;
        };
        } // namespace velmarinth
    """,
    "app/controller/SessionReview.h": """
        #pragma once
        namespace velmarinth {
        class SessionReview : public QObject {
        public:
            void onForwarded();
            void orphan();
            bool query() const;
        };
        }
    """,
    "app/controller/VelmarinthApp.cpp": """
        #include "app/controller/VelmarinthApp.h"
        #include "app/controller/SessionReview.h"
        #include "gui/ViewInterfaces.h"
        namespace velmarinth {
        namespace {
        struct Helper { int x; };
        }
        VelmarinthApp::VelmarinthApp(QObject *parent) : QObject(parent)
        {
            wireSignals();
        }
        void VelmarinthApp::wireSignals()
        {
            connect(m_sender, &Sender::fired, this, &VelmarinthApp::onWired);
            connect(m_sender, &Sender::other, m_review.get(), &SessionReview::onForwarded);
            m_view->showThing();
            QMetaObject::invokeMethod(m_viewObject, "byName", Qt::QueuedConnection);
            // onInCommentOnly() would be called here
            qInfo() << "onOnlyTests is logged, not called";
        }
        void VelmarinthApp::onForwarded()
        {
            m_review->onForwarded();
        }
        void VelmarinthApp::onChainStart()
        {
            onCalledInChain();
        }
        void VelmarinthApp::onCalledInChain()
        {
            m_review->orphan();
        }
        } // namespace velmarinth
    """,
    "gui/ViewInterfaces.h": """
        #pragma once
        namespace velmarinth {
        class ViewInterface {
        public:
            virtual ~ViewInterface() = default;
            virtual void showThing() = 0;
            virtual void hideThing() = 0;
        };
        }
    """,
    "gui/View.h": """
        #pragma once
        #include "gui/ViewInterfaces.h"
        namespace velmarinth {
        class View : public QWidget, public ViewInterface {
            Q_OBJECT
        public:
            void helper();
        public slots:
            void showThing() override;
            void hideThing() override;
            void byName();
        signals:
            void thingShown();
        };
        }
    """,
    "tests/controller/tst_thing.cpp": """
        void Test::run()
        {
            app.onOnlyTests();
            app.onChainStart();
            view.hideThing();
            review.orphan();
        }
    """,
}


def run(tree, exceptions=None):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
        saved = check.EXCEPTIONS
        check.EXCEPTIONS = exceptions or {}
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                code = check.main(["--source", root])
        finally:
            check.EXCEPTIONS = saved
        return code, out.getvalue()


def unreached(output):
    return sorted(line.split(": ")[1].split(" (")[0] for line in output.splitlines()
                  if "connects or calls it" in line)


class ReachCheckTest(unittest.TestCase):
    def test_finds_exactly_the_unreached_handlers(self):
        code, out = run(TREE, {"VelmarinthApp::onExcepted": "why"})
        self.assertEqual(code, 1, out)
        self.assertEqual(unreached(out), [
            "SessionReview::orphan",
            "VelmarinthApp::onCalledInChain",
            "VelmarinthApp::onChainStart",
            "VelmarinthApp::onInCommentOnly",
            "VelmarinthApp::onOnlyTests",
            "View::hideThing",
            "ViewInterface::hideThing",
        ])
        self.assertNotIn("exception no longer needed", out)

    def test_passes_once_every_handler_is_reached_or_excepted(self):
        tree = dict(TREE)
        tree["app/controller/VelmarinthApp_more.cpp"] = """
            #include "app/controller/VelmarinthApp.h"
            namespace velmarinth {
            void VelmarinthApp::onWired()
            {
                onChainStart();
                if (m_view)
                    m_view->hideThing();
                QTimer::singleShot(0, this, [this] { onOnlyTests(); });
            }
            }
        """
        code, out = run(tree, {"VelmarinthApp::onExcepted": "why", "VelmarinthApp::onInCommentOnly": "why"})
        self.assertEqual(unreached(out), [])
        self.assertEqual(code, 0, out)

    def test_a_stale_exception_fails(self):
        code, out = run(TREE, {"VelmarinthApp::onExcepted": "why", "VelmarinthApp::onWired": "no longer true",
                               "VelmarinthApp::gone": "no such handler"})
        self.assertEqual(code, 1)
        self.assertIn("exception no longer needed (reached, or no such handler): VelmarinthApp::onWired", out)
        self.assertIn("exception no longer needed (reached, or no such handler): VelmarinthApp::gone", out)

    def test_const_members_of_owned_parts_and_signals_are_not_handlers(self):
        code, out = run(TREE, {"VelmarinthApp::onExcepted": "why"})
        self.assertNotIn("SessionReview::query", out)
        self.assertNotIn("View::thingShown", out)
        self.assertNotIn("View::helper", out)
        self.assertNotIn("VelmarinthApp::setClock", out)


if __name__ == "__main__":
    unittest.main()
