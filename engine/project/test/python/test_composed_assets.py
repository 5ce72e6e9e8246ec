"""Asset validation of the USD entries a scene refers to, composed as the simulator sees them."""
import pytest

VARIANTS = """#usda 1.0
(
    defaultPrim = "Robot"
)
def Xform "Robot" (
    variants = {
        string Physics = "physx"
    }
    prepend variantSets = "Physics"
)
{
    variantSet "Physics" = {
        "physx" {
            def "Body" (
                prepend references = @./physx_body.usda@
            )
            {
            }
        }
        "Rirura" {
            def "Body" (
                prepend references = @./%s@
            )
            {
            }
        }
    }
}
"""

ATTRIBUTES = """#usda 1.0
(
    defaultPrim = "Robot"
)
def Xform "Robot"
{
    def Shader "Look"
    {
        asset inputs:file = @./%s@
    }
    def Xform "Part"
    {
        custom asset mesh = @./%s@
    }
}
"""


def write(folder, rel, text):
    path = folder / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize("target,error", [
    ("rirura_body.usda", None),
    ("gone.usda", "An asset dependency is missing: ./gone.usda"),
    ("../../outside.usda", "An asset reference escapes this project: "),
])
def test_selected_physics_variant_is_checked(rp, tmp_path, target, error):
    # The unselected "physx" variant names a missing file that must not matter.
    write(tmp_path, "assets/robot.usda", VARIANTS % target)
    write(tmp_path, "assets/rirura_body.usda", "#usda 1.0\n")
    write(tmp_path, "outside.usda", "#usda 1.0\n")
    if error is None:
        assert rp.validate_assets(str(tmp_path), ["assets/robot.usda"]) == []
    else:
        with pytest.raises(ValueError, match="^" + error.replace(".", r"\.")):
            rp.validate_assets(str(tmp_path), ["assets/robot.usda"])


def test_asset_attributes_of_the_composed_stage(rp, tmp_path):
    write(tmp_path, "assets/robot.usda", ATTRIBUTES % ("wood.png", "part.obj"))
    write(tmp_path, "assets/part.obj", "v 0 0 0\n")
    assert rp.validate_assets(str(tmp_path), ["assets/robot.usda"]) == [
        "Missing optional rendering dependency; existing material fallback retained: ./wood.png"]
    (tmp_path / "assets/part.obj").unlink()
    with pytest.raises(ValueError, match="An asset dependency is missing: ./part.obj"):
        rp.validate_assets(str(tmp_path), ["assets/robot.usda"])
