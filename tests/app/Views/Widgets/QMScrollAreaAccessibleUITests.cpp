// What assistive technology reads of a scroll area whose scroll bar comes and
// goes while a reader walks it.

#include "Views/Widgets/QMScrollAreaAccessible.hpp"

#include "QMAppTestSupport.hpp"
#include "QMTestSupport.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// A reader counts the children while the vertical scroll bar shows, the bar
// is hidden (the content shrank), and the reader asks for each child it
// counted and beyond: the viewport stays the first, and where nothing is
// any longer there is no child, rather than whatever lies past the list.
TEST(QMScrollAreaAccessible, AChildCountedBeforeItsScrollBarWasHiddenIsNoneAfter) {
    qm::accessibility::installScrollAreaInterface();
    QScrollArea area;
    area.resize(200, 100);
    auto* content = new QWidget;
    content->setFixedSize(150, 2000);
    area.setWidget(content);
    area.show();
    ASSERT_TRUE(qmtest::runUntil([&] { return area.verticalScrollBar()->isVisible(); }));

    QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&area);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->role(), QAccessible::Client);
    const int counted = shown->childCount();
    ASSERT_EQ(counted, 2);
    ASSERT_TRUE(shown->child(0) && shown->child(1));
    EXPECT_EQ(shown->child(0)->object(), area.viewport());
    EXPECT_EQ(shown->child(1)->object(), area.verticalScrollBar()->parentWidget());
    EXPECT_EQ(shown->indexOfChild(shown->child(1)), 1);

    content->setFixedSize(50, 50);
    ASSERT_TRUE(qmtest::runUntil([&] { return !area.verticalScrollBar()->isVisible(); }));
    EXPECT_EQ(shown->childCount(), 1);
    EXPECT_EQ(shown->child(0)->object(), area.viewport());
    for (int index : {counted - 1, counted, 1 << 24, -1}) EXPECT_EQ(shown->child(index), nullptr) << index;
}

}  // namespace
